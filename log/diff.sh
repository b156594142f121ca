
#!/bin/bash

if [ $# -eq 0 ]; then
  if [ -z "${GOLDEN_PATH+x}" ]; then
    echo "param error! pls set GOLDEN_PATH env or use: ./diff.sh {golden_path}"
    echo "./diff.sh {golden_path}"
    exit 1
  fi
elif [ $# -eq 1 ]; then
  GOLDEN_PATH=$1
else
  echo "param error! pls set GOLDEN_PATH env or use: ./diff.sh {golden_path}"
  exit 1
fi
#set -x
if_same=true
has_match_file=false
for file in ./*; do
  filename=$(basename "$file")
  golden_file="$GOLDEN_PATH/$filename"
  if [ -e "$golden_file" ]; then
    size=$(wc -c < "$file")
    golden_size=$(wc -c < "$golden_file")
    if [ "$size" != "$golden_size" ]; then
      echo "The size of $filename not match!"
    else
      if ! diff "$file" "$golden_file" > diff.txt 2>&1; then
        echo "$filename is diff"
        if_same=false
      else
        has_match_file=true
      fi
    fi
  fi
done
if [ "$if_same" = true ] && [ "$has_match_file" = true ]; then
  echo "All same!"
fi

