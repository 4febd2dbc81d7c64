#include "ops/process_stats.hpp"

namespace mirrovane {

// The figures named after Linux's /proc have no like-for-like Windows counterpart (a working
// set is not a resident size, handles are not descriptors): left out rather than approximated.
ProcessStats process_stats() { return {}; }

}  // namespace mirrovane
