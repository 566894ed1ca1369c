#pragma once
#include "http/route/route.h"

// The route list at the head of each handle/<segment>.cpp.
namespace http::handle {

namespace logs {
void RegisterRoutes(const route::Groups& g);
}
namespace packet_capture {
void RegisterRoutes(const route::Groups& g);
}
namespace setup {
void RegisterRoutes(const route::Groups& g);
}
namespace user {
void RegisterRoutes(const route::Groups& g);
}
namespace admin {
void RegisterRoutes(const route::Groups& g);
}
namespace auth {
void RegisterRoutes(const route::Groups& g);
}
namespace databases {
void RegisterRoutes(const route::Groups& g);
}
namespace battle {
void RegisterRoutes(const route::Groups& g);
}
namespace enable {
void RegisterRoutes(const route::Groups& g);
}
namespace disable {
void RegisterRoutes(const route::Groups& g);
}
namespace dashboard {
void RegisterRoutes(const route::Groups& g);
}
namespace points {
void RegisterRoutes(const route::Groups& g);
}
namespace player {
void RegisterRoutes(const route::Groups& g);
}
namespace leaderboard {
void RegisterRoutes(const route::Groups& g);
}
namespace chat {
void RegisterRoutes(const route::Groups& g);
}
namespace manifesto {
void RegisterRoutes(const route::Groups& g);
}
namespace member {
void RegisterRoutes(const route::Groups& g);
}
namespace land {
void RegisterRoutes(const route::Groups& g);
}
namespace wu {
void RegisterRoutes(const route::Groups& g);
}
namespace task {
void RegisterRoutes(const route::Groups& g);
}
namespace team {
void RegisterRoutes(const route::Groups& g);
}
namespace share {
void RegisterRoutes(const route::Groups& g);
}
namespace velk {
void RegisterRoutes(const route::Groups& g);
}
namespace daily_report {
void RegisterRoutes(const route::Groups& g);
}

}  // namespace http::handle
