// Search over the local papers and the cloud library. Snippets are shown as plain text: they
// come from paper text the library did not write.
import type { LiteratureSearchResult } from "../../api/generated";
import { StatusLine } from "../../components/StatusLine";
import { t } from "../../i18n";
import { paperTitle, type LiteratureState } from "./state";

function Results({ results, action }: { results: LiteratureSearchResult[]; action: (r: LiteratureSearchResult) => preact.JSX.Element }) {
  if (results.length === 0) return <p class="muted">{t("lit.noResults")}</p>;
  return (
    <>
      <p class="muted" aria-live="polite">
        {t("lit.results", { count: results.length })}
      </p>
      <ul class="lit-results">
        {results.map((r) => (
          <li key={r.paper.id || r.paper.remoteId} data-paper={r.paper.id}>
            <div class="lit-result-head">
              <strong>{paperTitle(r.paper)}</strong>
              {action(r)}
            </div>
            {r.paper.authors && <span class="muted">{r.paper.authors}</span>}
            {r.snippet && <p class="lit-snippet">{r.snippet}</p>}
          </li>
        ))}
      </ul>
    </>
  );
}

export function SearchView({ s }: { s: LiteratureState }) {
  const results = s.results.value;
  const online = s.onlineResults.value;
  return (
    <div class="lit-search">
      <form
        class="row"
        role="search"
        onSubmit={(e) => {
          e.preventDefault();
          void s.search();
        }}
      >
        <label>
          {t("lit.searchLabel")}
          <input type="search" name="literature-query" value={s.query.value} onInput={(e) => (s.query.value = e.currentTarget.value)} />
        </label>
        <button type="submit">{t("lit.searchButton")}</button>
      </form>
      {results && (
        <Results
          results={results}
          action={(r) => (
            <button type="button" data-action="open" aria-label={t("lit.openNamed", { title: paperTitle(r.paper) })} onClick={() => void s.open(r.paper)}>
              {t("lit.open")}
            </button>
          )}
        />
      )}
      <h3>{t("lit.online")}</h3>
      <form
        class="row"
        onSubmit={(e) => {
          e.preventDefault();
          void s.searchOnline();
        }}
      >
        <label>
          {t("lit.onlineLabel")}
          <input type="search" name="online-query" value={s.onlineQuery.value} onInput={(e) => (s.onlineQuery.value = e.currentTarget.value)} />
        </label>
        <button type="submit">{t("lit.onlineButton")}</button>
      </form>
      <form
        class="row"
        onSubmit={(e) => {
          e.preventDefault();
          void s.download(s.remoteId.value);
        }}
      >
        <label>
          {t("lit.remoteId")}
          <input name="remote-id" value={s.remoteId.value} onInput={(e) => (s.remoteId.value = e.currentTarget.value)} />
        </label>
        <button type="submit" disabled={!s.remoteId.value.trim()}>
          {t("lit.download")}
        </button>
      </form>
      <StatusLine note={s.searchNote.value} id="literature-search-status" />
      {online && (
        <Results
          results={online}
          action={(r) => (
            <button type="button" data-action="download" aria-label={t("lit.downloadNamed", { title: paperTitle(r.paper) })} onClick={() => void s.download(r.paper.remoteId)}>
              {t("lit.download")}
            </button>
          )}
        />
      )}
    </div>
  );
}
