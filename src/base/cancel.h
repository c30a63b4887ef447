#pragma once
// The one shape of "stop what you started" that components hand out: the end of a
// subscription, the cancel of a request in flight. Calling it more than once, or after the
// thing already ended, does nothing.

#include <functional>

namespace dororiruvi {

using CancelFn = std::function<void()>;

}  // namespace dororiruvi
