#include "platform/dataaccess/providers.h"
