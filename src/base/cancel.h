#pragma once
// What a subscription, a listener or a send in flight hands back to end it. Every holder in the
// service uses this one form; calling it twice, or after its owner is gone, does nothing.

#include <functional>

namespace dororiruvi {

using CancelFn = std::function<void()>;

}  // namespace dororiruvi
