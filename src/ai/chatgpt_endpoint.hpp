// /request_message_for_chatgpt: the main application hands over a
// conversation with an AI bot. The answer is "ok" at once; the relay to the
// AI service and back into the chat runs on the AI relay's own pool, and
// only on the server that performs the once-per-installation deliveries.
// Every other server forwards the request there.
#pragma once

#include <vector>

#include "ai/chatgpt_records.hpp"
#include "handling/route.hpp"
#include "services/services.hpp"

namespace kestrova::ai {

// The route, answered by the batch hosts only (checked by its handler).
std::vector<handling::HttpRoute> HttpRoutes(const services::Services& services);

// The background work of one request: the relay on this server, or the
// forward to the others.
void RelayChatGPT(tasks::Pools& pools, const RequestParameterWithChatGPT& request);

}  // namespace kestrova::ai
