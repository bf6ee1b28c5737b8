import type { CommandError } from "../api/types";

/** The three-line error note: what happened, why, what to do now. The code is never shown. */
export function ErrorNote({ error }: { error: CommandError | null }) {
  if (!error) return null;
  return (
    <div className="error-note" role="alert">
      <p className="error-note__message">{error.message}</p>
      {error.reason ? <p className="error-note__reason">{error.reason}</p> : null}
      {error.hint ? <p className="error-note__hint">{error.hint}</p> : null}
    </div>
  );
}
