#include "sandbox/certs.h"
