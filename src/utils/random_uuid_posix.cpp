/*
 * Prints a freshly generated random UUID as upper-case text.
 */
#include "utils/random_uuid.h"

#include <uuid/uuid.h>

#include <array>

namespace brevlo {

std::string randomUUID() {
    uuid_t uuid;
    uuid_generate_random(uuid);
    // 36 characters and the terminating null.
    std::array<char, 37> text{};
    uuid_unparse_upper(uuid, text.data());
    return text.data();
}

}  // namespace brevlo
