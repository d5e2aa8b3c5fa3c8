-- pgbench: pgbench_tasks.sql with the claim and the finish transaction each
-- sent as one pipeline (BEGIN, UPDATE, COMMIT in one round trip), as serve
-- sends them; for comparison with serve round trip for round trip.
\set n :n + 1
\set id :client_id * 10000000000 + :n
INSERT INTO lex_tasks (id, input_text, status) VALUES (:id, :text, :queued);
\startpipeline
BEGIN;
UPDATE lex_tasks SET status=:running WHERE id=:id AND status=:queued;
COMMIT;
\endpipeline
\startpipeline
BEGIN;
UPDATE lex_tasks SET
		status=CASE WHEN cancel_requested THEN :canceled ELSE :succeeded END,
		words=CASE WHEN cancel_requested OR :succeeded <> :succeeded THEN 0 ELSE :words END,
		bytes=CASE WHEN cancel_requested OR :succeeded <> :succeeded THEN 0 ELSE :bytes END,
		runes=CASE WHEN cancel_requested OR :succeeded <> :succeeded THEN 0 ELSE :runes END
		WHERE id=:id AND status=:running RETURNING status;
COMMIT;
\endpipeline
