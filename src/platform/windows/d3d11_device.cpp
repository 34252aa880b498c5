/*
 * Makes the Direct3D device on which the capture code works, and turns HRESULTs into readable
 * error texts. Both failure paths of the device creation return an error, so a caller that gets a
 * value holds a device that is not null.
 */
#include "platform/windows/d3d11_device.h"

#include <system_error>

#include <fmt/format.h>

namespace tarnwick::platform {

std::string hresult_message(std::string_view what, HRESULT hr) {
    std::string text = std::system_category().message(static_cast<int>(hr));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) text.pop_back();
    // An HRESULT is signed and failures are negative, so without the cast 0x80004001 would print
    // as -7FFFBFFF.
    return fmt::format("{}: {} (HRESULT 0x{:08X})", what, text, static_cast<std::uint32_t>(hr));
}

Result<ComPtr<ID3D11Device>> create_d3d11_device(IDXGIAdapter* adapter) {
    // As the only level in the list it is also the minimum: creation fails instead of settling for
    // a lower one.
    const D3D_FEATURE_LEVEL wanted = D3D_FEATURE_LEVEL_11_1;
    D3D_FEATURE_LEVEL got{};
    ComPtr<ID3D11Device> device;
    // With an adapter given the driver type must be UNKNOWN.
    const HRESULT hr = ::D3D11CreateDevice(adapter, adapter ? D3D_DRIVER_TYPE_UNKNOWN : D3D_DRIVER_TYPE_HARDWARE,
                                           nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT, &wanted, 1, D3D11_SDK_VERSION,
                                           &device, &got, nullptr);
    if (FAILED(hr)) return fail_hresult("Failed to create a Direct3D 11 device of feature level 11_1", hr);
    if (!device) return fail("Failed to create a Direct3D 11 device: none returned");
    return device;
}

}  // namespace tarnwick::platform
