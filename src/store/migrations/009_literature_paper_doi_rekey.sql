-- A DOI key now keeps every character of the DOI but ASCII case (a trailing ".", ")" or ">",
-- a literal "%", other letters' case), so keys made by the earlier reading may join distinct
-- DOIs. Such rows are keyed again by the library when it opens the database, as the rows
-- before the key column were; their signatures are written again at the next upsert.
UPDATE literature_papers SET doi_key = NULL WHERE trim(doi) <> '';
DELETE FROM literature_paper_signatures WHERE paper_id IN (SELECT id FROM literature_papers WHERE trim(doi) <> '');
