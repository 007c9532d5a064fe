#include "sandbox/server.h"
