-- wrk: POST /tasks of one JSON document {"text": ...} whose text is
-- WT_TEXT_BYTES bytes (default 1024) of space-separated words.
package.path = (os.getenv("WT_BENCH_DIR") or "bench") .. "/?.lua;" .. package.path
require("wrk_stats")

local function text_of(size)
  local words = { "lorem", "ipsum", "dolor", "sit", "amet", "consectetur", "adipiscing", "elit", "sed", "do" }
  local parts, len, i = {}, 0, 0
  while len < size do
    table.insert(parts, words[i % #words + 1])
    len = len + #words[i % #words + 1] + 1
    i = i + 1
  end
  return string.sub(table.concat(parts, " ") .. string.rep("x", size), 1, size)
end

wrk.method = "POST"
wrk.path = "/tasks"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"text":"' .. text_of(tonumber(os.getenv("WT_TEXT_BYTES") or "1024")) .. '"}'

function init(args)
  stats_init()
end
