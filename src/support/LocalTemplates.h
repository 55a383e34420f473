#pragma once
// Included first in every object of the program by the build. The standard
// library's copy of its string code was compiled with exceptions and would
// bring their runtime along; instantiated here instead, it is compiled as the
// rest of the program is, without them.
#include <bits/c++config.h>
#undef _GLIBCXX_EXTERN_TEMPLATE
#define _GLIBCXX_EXTERN_TEMPLATE 0
