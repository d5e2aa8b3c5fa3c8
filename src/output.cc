/*
 * Turns finished records into the bytes of one response and an exit status. writeOutput first
 * gathers plain text along with the records or identifiers it stands for, then either sends that
 * text or encodes the gathered values as JSON. The payload is complete before writeResponse is
 * called, so a failed lookup writes only to the error stream.
 */
#include "output.h"

#include "errors.h"
#include "index.h"
#include "runtime/text/json_writer.h"

namespace wordtally {

std::pair<std::string, rt::Error> jsonRecords(const std::vector<TaskRecord>& records) {
  std::string out;
  out.reserve(16 + 96 * records.size());
  out += '[';
  for (size_t i = 0; i < records.size(); ++i) {
    if (i > 0) out += ',';
    appendJSON(out, jsonRecord(records[i]));
  }
  out += ']';
  return {std::move(out), rt::Error()};
}

rt::Error writeResponse(rt::Writer& output, const std::string& payload) {
  rt::IoResult r = output.Write(payload.data(), payload.size());
  if (r.err) return r.err;
  // A writer may accept fewer bytes without reporting an error; without this check a truncated
  // response would count as success.
  if (r.n < payload.size()) return rt::ShortWrite();
  return rt::Error();
}

int writeOutput(const std::vector<TaskRecord>& records, const OutputRequest& request, rt::Writer& outStream,
                rt::Writer& errStream) {
  std::string text;
  std::vector<TaskRecord> selected;
  std::vector<std::string> ids;
  // A lookup takes precedence over listing when both are requested, matching the branch order
  // below.
  const bool listing = request.batch && !request.lookupProvided && request.listIDs;

  if (request.batch && (request.lookupProvided || request.listIDs)) {
    BatchTasks index = newBatchTasks(records);
    if (request.lookupProvided) {
      auto [line, err] = describeTask(index, request.lookup);
      if (err) {
        if (rt::Is(err, ErrTaskNotFound())) {
          rt::WriteString(errStream, "task not found: " + request.lookup + "\n");
        } else {
          rt::WriteString(errStream, "task execution failed\n");
        }
        return 2;
      }
      text += line;
      text += '\n';
      // One record is selected, so JSON output is still an array, with a single element.
      selected.push_back(index.Lookup(request.lookup).first);
    } else {
      ids = index.IDs();
      for (const std::string& id : ids) {
        text += id;
        text += '\n';
      }
    }
  } else {
    std::vector<std::string> summaries = Summaries(records);
    for (size_t i = 0; i < records.size(); ++i) {
      // Batch lines start with the identifier, as in "task[0] words=2 bytes=11 runes=11";
      // otherwise the line is the summary alone.
      if (request.batch) {
        text += records[i].ID;
        text += ' ';
      }
      text += summaries[i];
      text += '\n';
    }
    selected = records;
  }

  std::string payload;
  if (request.json) {
    rt::Error err;
    if (listing) {
      rt::text::JsonWriter w(&payload);
      w.BeginArray();
      for (const std::string& id : ids) w.String(id);
      w.EndArray();
    } else {
      std::tie(payload, err) = jsonRecords(selected);
    }
    if (err) {
      rt::WriteString(errStream, "output encoding failed\n");
      return 2;
    }
    payload += '\n';
  } else {
    payload = std::move(text);
  }

  if (writeResponse(outStream, payload)) {
    rt::WriteString(errStream, "output write failed\n");
    return 2;
  }
  return 0;
}

}  // namespace wordtally
