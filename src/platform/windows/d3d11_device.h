#pragma once

// What the Direct3D 11 and DXGI code of the capture side shares: owned COM pointers,
// HRESULT error texts and the device. Include only from .cpp files.

#include <windows.h>

#include <d3d11.h>
#include <dxgi1_2.h>
#include <wrl/client.h>

#include <string>
#include <string_view>

#include "core/error.h"

namespace tarnwick::platform {

template <typename T>
using ComPtr = Microsoft::WRL::ComPtr<T>;

// "<what>: <the system's text> (HRESULT 0x80004001)": HRESULTs are looked up by their hex
// form, which the decimal of a Windows error code would hide.
std::string hresult_message(std::string_view what, HRESULT hr);

inline std::unexpected<Error> fail_hresult(std::string_view what, HRESULT hr) {
    return fail(hresult_message(what, hr));
}

// A device of feature level 11_1 with BGRA support (which GDI-compatible surfaces need):
// on `adapter`, or on the default hardware adapter when it is null.
Result<ComPtr<ID3D11Device>> create_d3d11_device(IDXGIAdapter* adapter);

}  // namespace tarnwick::platform
