#include "http/handle/backup.h"
#include "http/route/route.h"

namespace http::route {

void RegisterBackupRoutes(const Groups& g) {
  g.signed_in.GET("databases/:id/export", handle::ExportDatabase);
  g.signed_in.POST("databases/import", handle::ImportDatabase);
}

}  // namespace http::route
