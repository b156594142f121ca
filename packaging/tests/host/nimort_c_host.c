/* A C host of the installed libnimort.so: takes the version-1 table and calls through it. */
#include <stdio.h>
#include <string.h>

#include <nimort/nimort.h>

int main(void) {
  const nimort_api_v1* api = nimort_get_api(1);
  if (api == NULL) {
    fprintf(stderr, "nimort_get_api(1) gave no table\n");
    return 1;
  }
  /* An unsupported version has to yield null, not the version-1 table. */
  if (nimort_get_api(2) != NULL) {
    fprintf(stderr, "nimort_get_api(2) gave a table\n");
    return 1;
  }
  if (api->last_error != nimort_last_error || api->zav_load != nimort_zav_load) {
    fprintf(stderr, "table entries differ from the exported functions\n");
    return 1;
  }
  /* Starts as null so that the check below can tell that a failed load handed out no view. */
  nimort_zav_view_handle view = NULL;
  const int32_t rc = api->zav_load("/nonexistent/brelan-host/model.zav", &view);
  /* The text is fetched right after the failing call, before another library call could replace
     it. */
  const char* error = api->last_error();
  printf("zav_load of a missing file: %d, \"%s\"\n", (int)rc, error ? error : "(null)");
  if (rc != -1 || view != NULL || error == NULL || strlen(error) == 0) return 1;

  printf("c host: table calls behave\n");
  return 0;
}
