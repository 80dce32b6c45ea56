#include "libqe.hpp"
