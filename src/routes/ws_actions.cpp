#include "routes/ws_actions.hpp"

#include <iterator>

#include "calls/call_routes.hpp"
#include "frontend/actions.hpp"

namespace kestrova::routes {

std::vector<handling::WsAction> WsActions() {
  std::vector<handling::WsAction> joined;
  for (auto* feature : {&frontend::WsActions, &calls::WsActions}) {
    auto actions = feature();
    joined.insert(joined.end(), std::make_move_iterator(actions.begin()),
                  std::make_move_iterator(actions.end()));
  }
  return joined;
}

const std::unordered_map<std::string, handling::ActionHandler>& ActionTable() {
  static const auto* table = [] {
    auto* byName = new std::unordered_map<std::string, handling::ActionHandler>;
    for (auto& action : WsActions())
      byName->emplace(std::string(action.name), std::move(action.handler));
    return byName;
  }();
  return *table;
}

}  // namespace kestrova::routes
