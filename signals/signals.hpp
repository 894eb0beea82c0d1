#pragma once

// The signal and portfolio-construction library: pure functions over a price matrix.

namespace tarvix {} // namespace tarvix
