-- pgbench -M simple: one task's statements as serve sends them now
-- (src/sql_tasks.cc): the insert of the create request, then the claim and
-- the finish of the worker, each as BEGIN and its UPDATE in one query (a
-- compound command, one round trip) followed by COMMIT. Values are written
-- into the text, as serve writes them (rt::pg::Literal): in simple mode
-- pgbench writes variables into the text as they are, so the string values
-- come quoted (bench/sql_bench.sh). One pgbench transaction = one task.
\set n :n + 1
\set id :client_id * 10000000000 + :n
INSERT INTO lex_tasks (id, input_text, status) VALUES (':id', :text, :queued);
BEGIN \; UPDATE lex_tasks SET status=:running WHERE id=':id' AND status=:queued;
COMMIT;
BEGIN \; UPDATE lex_tasks SET
		status=CASE WHEN cancel_requested THEN :canceled ELSE :succeeded END,
		words=CASE WHEN cancel_requested OR :succeeded <> :succeeded THEN 0 ELSE :words END,
		bytes=CASE WHEN cancel_requested OR :succeeded <> :succeeded THEN 0 ELSE :bytes END,
		runes=CASE WHEN cancel_requested OR :succeeded <> :succeeded THEN 0 ELSE :runes END
		WHERE id=':id' AND status=:running RETURNING status;
COMMIT;
