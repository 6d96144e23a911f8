// The special assistants' fixed identifiers (schedule, slides, official account, code), in
// the order the application lists them. The bot list leaves them out; each is read by its
// identifier.
export const kCodeAssistantID = "5dmzs38e-8d26-487d-9547-55ccf7286e08";

export const kSpecialAssistantIDs = [
  "4rczlf8d-0c1e-41ed-bba7-1d8fb27216a2",
  "3pptzsff-319c-40a3-834b-ee7009d6b0f5",
  "8gzhzs24-69a6-4a30-afcc-c92fd52f31ab",
  kCodeAssistantID,
] as const;
