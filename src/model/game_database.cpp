#include "model/game_database.h"

namespace model {
namespace orm = sql::orm;

const orm::Table& GameDatabase::Descriptor() {
  static const orm::Table t("game_databases",
                            {
                                orm::Field(&GameDatabase::ID, "id").PrimaryKey(),
                                orm::Field(&GameDatabase::Name, "name").Size(255),
                                orm::Field(&GameDatabase::DisplayName, "display_name").Size(255),
                                orm::Field(&GameDatabase::DBName, "db_name").Size(500),
                                orm::Field(&GameDatabase::OwnerID, "owner_id").Default(0),
                                orm::Field(&GameDatabase::Status, "status").Default(1),
                                orm::Field(&GameDatabase::Server, "server").Size(50),
                                orm::Field(&GameDatabase::Season, "season").Size(64),
                                orm::Field(&GameDatabase::State, "state").Size(50),
                                orm::Field(&GameDatabase::AllianceName, "alliance_name").Size(255),
                                orm::Field(&GameDatabase::BindIP, "bind_ip"),
                                orm::Field(&GameDatabase::Priority, "priority").Default(0),
                                orm::Field(&GameDatabase::CreatedAt, "created_at"),
                                orm::Field(&GameDatabase::UpdatedAt, "updated_at"),
                            },
                            {
                                orm::MakeUniqueIndex("idx_game_databases_name", {"name"}),
                                orm::MakeIndex("idx_game_databases_server", {"server"}),
                                orm::MakeIndex("idx_game_databases_season", {"season"}),
                            });
  return t;
}

}  // namespace model
