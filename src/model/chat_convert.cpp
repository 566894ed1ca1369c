#include "model/chat_convert.h"

#include "model/cells.h"

namespace model {

std::string splitAtHash(std::string_view s) { return std::string(s.substr(0, s.find('#'))); }

ChatMessage ToChatMessage(int64_t msg_id, const nlohmann::json& data) {
  ChatMessage m;
  if (!data.is_array() || data.size() < kChatCells) return m;
  m.MsgId = msg_id;
  m.MsgType = toInt(data[0]);
  m.Content = toString(data[4]);
  m.Time = toInt64(data[5]);
  m.PlayerId = toInt(data[6]);
  m.AllianceName = toString(data[7]);
  m.AllianceId = toInt(data[8]);
  m.Position = toInt(data[10]);
  m.ServerId = toInt(data[12]);
  m.Coordinates = toString(data[19]);
  m.HeroId = toInt(data[26]);
  m.PlayerFullName = toString(data[44]);
  m.PlayerName = splitAtHash(m.PlayerFullName);
  return m;
}

Manifesto ToManifesto(const nlohmann::json& data) {
  Manifesto m;
  if (!data.is_array() || data.size() < kManifestoCells) return m;
  m.MsgType = toInt(data[0]);
  m.Title = toString(data[1]);
  m.SubType = toInt(data[2]);
  m.PlayerId = toInt(data[3]);
  m.AllianceName = toString(data[5]);
  m.AllianceId = toInt(data[6]);
  m.Flag = toInt(data[7]);
  m.Time = toInt64(data[8]);
  m.Content = toString(data[9]);
  m.WorldId = toInt(data[10]);
  m.ServerName = toString(data[11]);
  m.Pos = toString(data[12]);
  m.Value1 = toInt(data[13]);
  m.Value2 = toInt(data[14]);
  m.Value3 = toInt(data[15]);
  m.Value4 = toInt(data[16]);
  m.UID = toString(data[17]);
  m.Faction = toString(data[18]);
  return m;
}

}  // namespace model
