/* The public header compiles as C89: comments, declarations and the name
 * function included. */
#include <lodera/spifns.h>

const char* first_name(void) {
  SpiAction action = {0};
  action.type = SPIACTION_READ;
  return action.type == SPIACTION_READ ? spifns_error_name(SPIFNS_ERR_INVALID_STREAM) : 0;
}
