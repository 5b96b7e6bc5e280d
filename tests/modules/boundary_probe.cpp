// A source for the module boundary check (tests/modules). In every build it is a source of the
// page module's rank: it includes headers of the modules the page links, directly (service,
// web) or through them (activity, records, settings, calls, ami, base), and must compile. Built
// with BELVORAN_PROBE_ALLOWED (a header the probe's library may include) and BELVORAN_PROBE_INCLUDE
// (a header of a module that library does not link), it must fail to compile on the second, as a
// header not found.
#ifdef BELVORAN_PROBE_INCLUDE
#include BELVORAN_PROBE_ALLOWED
#include BELVORAN_PROBE_INCLUDE
#else
#include "ami/message.hpp"
#include "base/error.hpp"
#include "calls/call_tracker.hpp"
#include "page/status_view.hpp"
#include "records/call_record.hpp"
#include "service/status.hpp"
#include "web/http.hpp"

namespace probe {

service::StatusReport Reading() { return {}; }

}  // namespace probe
#endif
