// Placeholder until the real sources land.
#include "sdk_impl.h"
