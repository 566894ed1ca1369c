#pragma once
// Old name of common/text_format.h, kept until the HTTP handlers include the new one.
#include "common/text_format.h"
