// UuidCreate makes a random (version 4) UUID since Windows 2000; RPC_S_UUID_LOCAL_ONLY only says
// that it is unique to this machine, which a random one is anyway (Microsoft's UuidCreate page).
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <rpc.h>

#include <array>
#include <cstdio>
#include <system_error>

#include "utils/random_uuid.h"

namespace brevlo {

std::string randomUUID() {
    UUID uuid{};
    const RPC_STATUS status = ::UuidCreate(&uuid);
    if (status != RPC_S_OK && status != RPC_S_UUID_LOCAL_ONLY)
        throw std::system_error(static_cast<int>(status), std::system_category(), "UuidCreate");
    std::array<char, 37> text{};
    std::snprintf(text.data(), text.size(), "%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                  static_cast<unsigned long>(uuid.Data1), uuid.Data2, uuid.Data3, uuid.Data4[0], uuid.Data4[1],
                  uuid.Data4[2], uuid.Data4[3], uuid.Data4[4], uuid.Data4[5], uuid.Data4[6], uuid.Data4[7]);
    return text.data();
}

}  // namespace brevlo
