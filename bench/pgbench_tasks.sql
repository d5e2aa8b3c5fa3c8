-- pgbench: one task's statements, as serve sends them (src/sql_tasks.cc):
-- the insert of the create request, then the claim transaction and the
-- finish transaction of the worker. One pgbench transaction = one task.
-- Variables from the command line (bench/sql_bench.sh): text, the status
-- words (queued, running, succeeded, canceled) and the counts; n, the first
-- task number of each client, differs between runs so that ids stay unique.
\set n :n + 1
\set id :client_id * 10000000000 + :n
INSERT INTO lex_tasks (id, input_text, status) VALUES (:id, :text, :queued);
BEGIN;
UPDATE lex_tasks SET status=:running WHERE id=:id AND status=:queued;
COMMIT;
BEGIN;
UPDATE lex_tasks SET
		status=CASE WHEN cancel_requested THEN :canceled ELSE :succeeded END,
		words=CASE WHEN cancel_requested OR :succeeded <> :succeeded THEN 0 ELSE :words END,
		bytes=CASE WHEN cancel_requested OR :succeeded <> :succeeded THEN 0 ELSE :bytes END,
		runes=CASE WHEN cancel_requested OR :succeeded <> :succeeded THEN 0 ELSE :runes END
		WHERE id=:id AND status=:running RETURNING status;
COMMIT;
