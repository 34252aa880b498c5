#pragma once

#include <memory>

#include "core/error.h"
#include "platform/desktop_source.h"

namespace tarnwick::platform {

// The console desktop through DXGI desktop duplication of the first adapter's first
// display, on a Direct3D 11 device of that adapter. Its frames carry no pixels: they
// convert on the GPU (DesktopFrame::converter), with the pointer drawn in. Fails, with
// the HRESULT in the text, where duplication is unavailable (some remote sessions and
// virtual machines; Wine, which answers E_NOTIMPL), so that the caller can fall back
// to another source.
Result<std::unique_ptr<DesktopSource>> open_duplication_source();

}  // namespace tarnwick::platform
