// Stand-in for xlocale.h (type-checking only): locale_t, newlocale, freelocale and the _l
// conversions. glibc declares the same ones in the standard headers.
#pragma once

#include <locale.h>
#include <stdlib.h>
