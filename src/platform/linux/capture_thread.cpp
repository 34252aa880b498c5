#include "platform/capture_thread.h"

namespace tarnwick::platform {

// An X client is bound to its display by its connection, not by its thread: there is
// nothing to attach, initialise or keep on here.
struct CaptureThreadScope::State {};

Result<CaptureThreadScope> CaptureThreadScope::enter() { return CaptureThreadScope(std::make_unique<State>()); }

CaptureThreadScope::CaptureThreadScope(std::unique_ptr<State> state) : state_(std::move(state)) {}
CaptureThreadScope::CaptureThreadScope(CaptureThreadScope&&) noexcept = default;
CaptureThreadScope& CaptureThreadScope::operator=(CaptureThreadScope&&) noexcept = default;
CaptureThreadScope::~CaptureThreadScope() = default;

}  // namespace tarnwick::platform
