/*
 * Collects the features' WebSocket actions into one list and turns it into a look-up table by
 * name.
 */
#include "routes/ws_actions.hpp"

#include <iterator>

#include "calls/call_routes.hpp"
#include "frontend/actions.hpp"

namespace kestrova::routes {

std::vector<handling::WsAction> WsActions(const services::Services& services) {
  std::vector<handling::WsAction> joined;
  for (auto* feature : {&frontend::WsActions, &calls::WsActions}) {
    auto actions = feature(services);
    joined.insert(joined.end(), std::make_move_iterator(actions.begin()),
                  std::make_move_iterator(actions.end()));
  }
  return joined;
}

ActionTable ActionsByName(const services::Services& services) {
  ActionTable byName;
  // emplace keeps an entry that is already there, so for a repeated name the first in WsActions'
  // order wins.
  for (auto& action : WsActions(services))
    byName.emplace(std::string(action.name), std::move(action.handler));
  return byName;
}

}  // namespace kestrova::routes
