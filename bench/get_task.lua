-- wrk: GET of one task document, the same path on every request.
--   WT_GET_PATH   the path (default /tasks/task[0]); brackets are sent as is
package.path = (os.getenv("WT_BENCH_DIR") or "bench") .. "/?.lua;" .. package.path
require("wrk_stats")

wrk.method = "GET"
wrk.path = os.getenv("WT_GET_PATH") or "/tasks/task[0]"

function init(args)
  stats_init()
end
