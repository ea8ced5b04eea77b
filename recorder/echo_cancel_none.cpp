// For builds without a canceller library (a link check for a target that
// lacks it): no canceller, so "--echo-cancel on" is refused at start.
#include "recorder/echo_cancel.h"

namespace velko::recorder {

bool EchoCanceller::available() { return false; }
bool EchoCanceller::nativeRate(int) { return false; }
std::unique_ptr<EchoCanceller> EchoCanceller::make(int) { return nullptr; }

} // namespace velko::recorder
