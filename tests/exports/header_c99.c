/* A C99 host: the public header must compile warning-free under
 * -std=c99 -pedantic, and the library must be callable from C. */
#include <lodera/spifns.h>

#include <stdio.h>

static int SPIFNS_CALL on_text(const char* text, void* user) {
  (void)text;
  (void)user;
  return 0;
}

int main(void) {
  SpiAction action;
  const SpiVarInfo* table = NULL;
  int count = 0;
  spifns_debug_callback callback = on_text;
  spifns_xap_state state = SPIFNS_XAP_FAILED;

  action.type = SPIACTION_SETVAR;
  action.name = "SPIPORT";
  action.value = "0";
  action.data = NULL;
  (void)callback;
  (void)state;

  if (spifns_get_version() != 260) {
    fprintf(stderr, "spifns_get_version() gave %d\n", spifns_get_version());
    return 1;
  }
  spifns_getvarlist(&table, &count);
  if (table == NULL || count != 9 || action.type != SPIACTION_SETVAR) {
    fprintf(stderr, "spifns_getvarlist() gave %d rows\n", count);
    return 1;
  }
  return 0;
}
