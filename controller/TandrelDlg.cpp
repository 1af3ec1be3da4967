#include "TandrelApp.h"
