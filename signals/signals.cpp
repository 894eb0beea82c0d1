#include "signals/signals.hpp"
