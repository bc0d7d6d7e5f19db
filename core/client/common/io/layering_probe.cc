// Built only by the layering test, which expects this to fail: the io layer
// does not see the net layer's headers.
#include "net/brhttp.h"
