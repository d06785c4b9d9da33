#include "snap.h"

namespace snap {

// Until edge fitting exists, the drawn box stands as drawn: exactly what the
// fitting itself returns when it cannot judge the frames.
NormBox snap_box(const fs::path&, const probe::MediaInfo&, const NormBox& drawn) { return drawn; }

}  // namespace snap
