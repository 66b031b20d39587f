// zenvora.user_space: an empty module that binds nothing of its own.
#include <pybind11/pybind11.h>

PYBIND11_MODULE(user_space, m) { static_cast<void>(m); }
