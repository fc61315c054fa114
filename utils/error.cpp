#include "utils/error.h"
