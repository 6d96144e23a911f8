-- The kv_cjk tokenizer now folds compatibility forms (full-width digits and letters, half-width
-- katakana) before it tokenizes, so entries made before no longer match what queries produce:
-- every literature full-text table is rebuilt from its rows once.
INSERT INTO literature_papers_fts(literature_papers_fts) VALUES ('rebuild');
INSERT INTO literature_chunks_fts(literature_chunks_fts) VALUES ('rebuild');
INSERT INTO literature_doc_nodes_fts(literature_doc_nodes_fts) VALUES ('rebuild');

-- A paper's metadata no longer carries the OCR text of its ingestion (the task keeps it, and the
-- paper's content holds its text): every read of a paper row decoded it. Rows written before
-- lose it here, after the rebuild, so their update re-indexes with the tokenizer in force.
UPDATE literature_papers SET metadata_json = json_remove(metadata_json, '$.ocrResult')
WHERE json_valid(metadata_json) AND json_type(metadata_json, '$.ocrResult') IS NOT NULL;
