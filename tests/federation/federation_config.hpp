// Configurations of this server's place in a federation, for the tests.
#pragma once

#include "config/config.hpp"

#include <optional>
#include <string>
#include <vector>

namespace kestrova::federation::test {

struct Place {
  std::vector<std::string> allowBatchHost = {"10.0.0.5"};
  std::string ssl = "on";
  int port = 3000;
  std::string mainServerURL;  // non-empty: a relay server
  std::optional<config::ConfigMainServerNode> mainServerNode;
  std::string realtimeurl;
  std::vector<config::ConfigNodeConnections> nodeConnections;
  std::string pushNotification;
};

// Each section is assigned before its fields are written through it, since a fresh root has no
// section to write to.
inline config::ConfigJSON MakeConfig(const Place& p) {
  config::ConfigJSON root;
  root.Node = config::ConfigNode{};
  root.Node->SSL = p.ssl;
  root.Node->Port = p.port;
  root.Node->AllowBatchHost = p.allowBatchHost;
  root.External = config::ConfigExternal{};
  root.External->MainServerURL = p.mainServerURL;
  root.External->MainServerNode = p.mainServerNode;
  root.External->Realtimeurl = p.realtimeurl;
  root.External->NodeConnections = p.nodeConnections;
  root.External->PushNotification = p.pushNotification;
  root.ChatGPT = config::ConfigChatGPT{};
  root.ChatGPT->TimeOut = 60;
  return root;
}

// Replaces the configuration of the whole process, so a test that calls this has to reset it
// afterwards.
inline void Install(const Place& p) { config::SetForTest(MakeConfig(p)); }

}  // namespace kestrova::federation::test
