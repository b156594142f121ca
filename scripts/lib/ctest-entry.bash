# Sourced by the scripts that run test programs outside CTest: what CTest knows of an entry.

# A CTest entry as CTest describes it, one "<kind><tab><value>" line each: "command" per
# word of its command line, "environment" per variable of its ENVIRONMENT property, then
# "folder" and "timeout". The description puts every list item on a line of its own.
entry_description() {  # <build folder> <entry>
  ctest --test-dir "$1" -R "^$2\$" --show-only=json-v1 | awk '
    function text(line) {
      sub(/^[^"]*"/, "", line); sub(/",? *$/, "", line)
      gsub(/\\"/, "\"", line); gsub(/\\\\/, "\\", line)
      return line
    }
    list != "" && /^ *\] *,? *$/ { list = ""; next }
    list != "" && /^ *"/ { print list "\t" text($0); next }
    /^ *"command" : *$/ { list = "command"; next }
    /^ *"name" : "ENVIRONMENT"/ { property = "environment"; next }
    /^ *"name" : "WORKING_DIRECTORY"/ { property = "folder"; next }
    /^ *"name" : "TIMEOUT"/ { property = "timeout"; next }
    property != "" && /^ *"value" : *$/ { list = property; property = ""; next }
    property != "" && /^ *"value" : / {
      value = $0; sub(/^ *"value" : */, "", value)
      print property "\t" (value ~ /^"/ ? text(value) : value)
      property = ""
    }'
}
