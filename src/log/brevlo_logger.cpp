/*
 * Gives typed messages an empty default, so a subclass need not override it.
 */
#include "log/brevlo_logger.h"

namespace brevlo {

void BrevloLogger::writeMessage(MessageType, const std::optional<Payload>&) {}

}  // namespace brevlo
