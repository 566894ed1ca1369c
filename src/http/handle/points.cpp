#include <string>

#include "common/json_number.h"
#include "common/number_parse.h"
#include "common/strings.h"
#include "http/body_fields.h"
#include "http/handle/points_views.h"
#include "http/handle/routes.h"
#include "http/middleware/db_access.h"
#include "http/multipart.h"
#include "http/params.h"
#include "http/response.h"
#include "service/points_settings.h"

// The system-wide points settings: rules, level table, season table, and the presets of the points pages.
namespace http::handle::points {
namespace {
void PointsPresets(Context& c);
void PointsRulesGet(Context& c);
void PointsRulesSave(Context& c);
void PointsLevelsGet(Context& c);
void PointsLevelsSave(Context& c);
void PointsSeasonGet(Context& c);
void PointsSeasonSave(Context& c);
}  // namespace

void RegisterRoutes(const route::Groups& g) {
  g.signed_in_db.GET("points/presets", PointsPresets);
  g.signed_in_db.GET("points/rules", PointsRulesGet);
  g.admin_db.POST("points/rules", PointsRulesSave);
  g.signed_in_db.GET("points/levels", PointsLevelsGet);
  g.admin_db.POST("points/levels", PointsLevelsSave);
  g.signed_in_db.GET("points/season", PointsSeasonGet);
  g.admin_db.POST("points/season", PointsSeasonSave);
  g.signed_in_db.GET("points/rank", middleware::WithGameDB(PointsRankList));
  g.signed_in_db.GET("points/group-rank", middleware::WithGameDB(PointsGroupRankList));
  g.signed_in_db.GET("points/stats", middleware::WithGameDB(PointsStatsGet));
  g.signed_in_db.GET("points/player/:id", middleware::WithGameDB(PointsPlayerDetail));
  g.signed_in_db.GET("points/export", middleware::WithGameDB(PointsExport));
  g.signed_in_db.GET("points/ledger", middleware::WithGameDB(PointsLedgerList));
  g.admin_db.POST("points/adjust", middleware::WithGameDB(PointsAdjust));
  g.admin_db.POST("points/batch-adjust", middleware::WithGameDB(PointsBatchAdjust));
  g.admin_db.POST("points/transfer", middleware::WithGameDB(PointsTransfer));
  g.admin_db.POST("points/revoke", middleware::WithGameDB(PointsRevoke));
}

namespace {

using common::ErrorKind;
using nlohmann::json;
using nlohmann::ordered_json;

constexpr const char* kSaveFailed = "保存失败: ";

void ReplySaveError(Context& c, const common::Error& e, ErrorKind invalid, const char* invalid_message) {
  if (e.Is(invalid)) return ReplyError(c, 400, invalid_message);
  // A table over its bounds: the message says which.
  if (e.Is(ErrorKind::kInvalidInput)) return ReplyError(c, 400, e.message());
  ReplyError(c, 500, kSaveFailed + e.message());
}

// ---- presets ----

ordered_json Reasons() {
  static const std::pair<const char*, const char*> kReasons[] = {
      {"奖励", "特殊任务完成"}, {"奖励", "攻城先锋"}, {"奖励", "活动奖励"}, {"奖励", "指挥贡献"},
      {"奖励", "招募贡献"},     {"惩罚", "无故缺席"}, {"惩罚", "临阵脱逃"}, {"惩罚", "违反盟规"},
      {"调整", "积分纠错"},     {"调整", "赛季结算"}, {"转移", "积分转移"},
  };
  ordered_json out = ordered_json::array();
  for (const auto& [category, reason] : kReasons) out.push_back({{"category", category}, {"reason", reason}});
  return out;
}

void PointsPresets(Context& c) {
  Response{200, "",
           ordered_json{{"reasons", Reasons()},
                        {"default_rules", model::DefaultPointsRules().RulesPayload()},
                        {"default_levels", model::ToJSON(model::DefaultPointsLevels())}}}
      .Success(c);
}

// ---- rules ----

bool SwitchText(const std::string& text) {
  return text == "1" || text == "on" || text == "yes" || common::ToLower(text) == "true";
}

void MergeSwitch(const json& v, bool& out) {
  if (v.is_boolean()) out = v.get<bool>();
  if (v.is_number()) out = v.get<double>() != 0;
  if (v.is_string()) out = SwitchText(v.get<std::string>());
}

// A number cut toward zero, one beyond 64 bits at the nearest bound for the normaliser to judge; a whole number's
// trimmed text too. NaN and other text leave the field alone.
void MergeWhole(const json& v, int64_t& out) {
  if (auto n = common::JsonInt64(v, common::JsonIntRule::kCutOrText)) out = *n;
}

// Decimal text, exponent allowed; infinities and NaN read too, and the save refuses them.
std::optional<double> DecimalText(const std::string& raw) {
  auto v = common::ParseFloat64(common::TrimSpace(raw), common::FloatForm::kDecimal);
  return v ? std::optional<double>(*v) : std::nullopt;
}

void MergeDecimal(const json& v, double& out) {
  if (v.is_number()) out = v.get<double>();
  if (v.is_string()) {
    if (auto d = DecimalText(v.get<std::string>())) out = *d;
  }
}

// The stored rules with every field the body names; a null, list or object leaves a field alone.
model::PointsRules MergedRules(const BodyFields& body) {
  model::PointsRules r = service::GetPointsRules();
  for (const model::RuleField& f : model::PointsRuleFields()) {
    const json* v = body.Find(f.key);
    if (!v) continue;
    switch (f.kind) {
      case model::RuleFieldKind::kSwitch:
        MergeSwitch(*v, r.*f.switch_member);
        break;
      case model::RuleFieldKind::kWhole:
        MergeWhole(*v, r.*f.whole_member);
        break;
      case model::RuleFieldKind::kDecimal:
        MergeDecimal(*v, r.*f.decimal_member);
        break;
    }
  }
  // Setting a dimension's parameter without its switch means using it.
  if (body.Has("wu_unit") && !body.Has("wu_enabled")) r.WuEnabled = true;
  if (body.Has("siege_points") && !body.Has("siege_enabled")) r.SiegeEnabled = true;
  return r;
}

void PointsRulesGet(Context& c) { Response{200, "", service::GetPointsRules().RulesPayload()}.Success(c); }

void PointsRulesSave(Context& c) {
  const BodyFields body = readJSONOrForm(c);
  if (body.body_error) return ReplyUnreadableBody(c, *body.body_error);
  auto saved = service::SavePointsRules(MergedRules(body));
  if (!saved) return ReplySaveError(c, saved.error(), ErrorKind::kPointsRulesInvalid, "规则参数不合法");
  Response{200, "积分规则已保存", saved->RulesPayload()}.Success(c);
}

// ---- levels ----

bool LevelsSwitchText(const std::string& text) {
  return text.empty() || text == "1" || common::ToLower(text) == "true";
}

// The table from a JSON body, else from the form field or query parameter "levels" (a list or a whole table).
common::Result<model::PointsLevelsConfig> LevelsFromRequest(Context& c, std::string* refusal) {
  if (auto doc = BodyJSONObject(c)) {
    if (auto table = model::LevelsConfigFromJSON(*doc)) return table;
  }
  // A body declared as JSON that is no level table is refused rather than saved as something else.
  if (DeclaresJSON(c)) {
    *refusal = "levels JSON 无效";
    return common::Fail(*refusal);
  }
  const std::string levels = FormOrQuery(c, "levels");
  if (levels.empty()) {
    *refusal = "请提供 levels 配置";
    return common::Fail(*refusal);
  }
  if (auto list = model::FromJSONText<std::vector<model::PointsLevel>>(levels, model::LevelListFromJSON)) {
    return model::PointsLevelsConfig{LevelsSwitchText(FormOrQuery(c, "enabled")), std::move(*list)};
  }
  if (auto table = model::FromJSONText<model::PointsLevelsConfig>(levels, model::LevelsConfigFromJSON)) return table;
  *refusal = "levels JSON 无效";
  return common::Fail(*refusal);
}

void PointsLevelsGet(Context& c) { Response{200, "", model::ToJSON(service::GetPointsLevels())}.Success(c); }

void PointsLevelsSave(Context& c) {
  if (auto raw = c.ReadBody(Context::kMaxFormBody); !raw) return ReplyUnreadableBody(c, raw.error());
  std::string refusal;
  auto table = LevelsFromRequest(c, &refusal);
  if (!table) return ReplyError(c, 400, refusal);
  auto saved = service::SavePointsLevels(*table);
  if (!saved) return ReplySaveError(c, saved.error(), ErrorKind::kPointsLevelInvalid, "等级配置不合法");
  Response{200, "等级配置已保存", model::ToJSON(*saved)}.Success(c);
}

// ---- seasons ----

// The current key of a field-by-field change: a named key, a deliberately empty one, or the stored one.
void MergeCurrentKey(Context& c, std::string& current) {
  const auto form = PostFormValue(c, "current_key");
  const auto query = c.GetQuery("current_key");
  const std::string named = firstNonEmpty(form.value_or(""), query.value_or(""));
  if (!named.empty()) {
    current = named;
    return;
  }
  const bool cleared_by_form = form && form->empty();
  const bool cleared_by_query = !form && query && !query->empty() && common::TrimSpace(*query).empty();
  if (cleared_by_form || cleared_by_query) current.clear();
}

common::Result<model::PointsSeasonConfig> SeasonFromRequest(Context& c, std::string* refusal) {
  if (auto doc = BodyJSONObject(c)) {
    if (auto table = model::SeasonConfigFromJSON(*doc)) return table;
  }
  if (DeclaresJSON(c)) {
    *refusal = "赛季配置 JSON 无效";
    return common::Fail(*refusal);
  }
  const std::string payload = firstNonEmpty(PostFormValue(c, "payload").value_or(""),
                                            PostFormValue(c, "season").value_or(""), c.Query("payload"));
  if (!payload.empty()) {
    auto table = model::FromJSONText<model::PointsSeasonConfig>(payload, model::SeasonConfigFromJSON);
    if (!table) *refusal = "赛季配置 JSON 无效";
    return table;
  }
  model::PointsSeasonConfig table = service::GetPointsSeason();
  MergeCurrentKey(c, table.CurrentKey);
  const std::string seasons = PostFormValue(c, "seasons").value_or("");
  if (!common::TrimSpace(seasons).empty()) {
    auto list = model::FromJSONText<std::vector<model::PointsSeason>>(seasons, model::SeasonListFromJSON);
    if (!list) {
      *refusal = "seasons JSON 无效";
      return common::Fail(list.error());
    }
    table.Seasons = std::move(*list);
  }
  return table;
}

void PointsSeasonGet(Context& c) { Response{200, "", model::ToJSON(service::GetPointsSeason())}.Success(c); }

void PointsSeasonSave(Context& c) {
  if (auto raw = c.ReadBody(Context::kMaxFormBody); !raw) return ReplyUnreadableBody(c, raw.error());
  std::string refusal;
  auto table = SeasonFromRequest(c, &refusal);
  if (!table) return ReplyError(c, 400, refusal);
  auto saved = service::SavePointsSeason(*table);
  if (!saved) {
    return ReplySaveError(c, saved.error(), ErrorKind::kPointsSeasonInvalid,
                          "赛季配置不合法（key 唯一、时间范围正确）");
  }
  Response{200, "赛季配置已保存", model::ToJSON(*saved)}.Success(c);
}

}  // namespace
}  // namespace http::handle::points
