// One create or edit form for the catalogue, drawn from a list of fields:
// the form keeps its values, sends them with `submit`, shows the refusal
// under its button, and on success starts again from `initial` (a create
// form) or keeps what was saved (an edit form).
import { Fragment, useState, type ReactNode } from "react";
import { ErrorText, useAction } from "../ui";
import { Choice, SecretInput } from "./CatalogueParts";

// The keys of F whose values are of type V.
type KeysOf<F, V> = { [K in keyof F]-?: F[K] extends V ? K : never }[keyof F];

export type Field<F> =
  | { kind: "text"; key: KeysOf<F, string>; label: string; placeholder?: string }
  // A number typed as text, so an empty field stays empty.
  | { kind: "number"; key: KeysOf<F, string>; label: string; min?: number }
  | { kind: "choice"; key: KeysOf<F, string>; label: string; options: [string, string][] }
  | { kind: "secret"; key: KeysOf<F, string> }
  | { kind: "check"; key: KeysOf<F, boolean>; label: string }
  // Anything else, drawn by the page from the whole form; `key` only tells
  // the fields apart.
  | { kind: "custom"; key: string; render: (form: F, set: (change: Partial<F>) => void) => ReactNode };

export interface FieldsFormProps<F> {
  initial: F;
  // F is the type of `initial`; the fields and submit follow it.
  fields: NoInfer<Field<F>>[];
  submit: (form: NoInfer<F>) => Promise<unknown>;
  onDone: () => void;
  className: string;
  button: string;
  busyButton: string;
  // A create form stands in a card under this heading and empties itself
  // after each success.
  title?: string;
}

export function FieldsForm<F extends object>({ initial, fields, submit, onDone, className, button, busyButton, title }: FieldsFormProps<F>) {
  const [form, setForm] = useState(initial);
  const action = useAction();
  const set = (change: Partial<F>) => setForm((f) => ({ ...f, ...change }));
  const put = (key: keyof F, value: unknown) => set({ [key]: value } as Partial<F>);
  const text = (key: keyof F) => String(form[key] ?? "");
  const typed = (key: keyof F) => (e: { target: { value: string } }) => put(key, e.target.value);

  const draw = (f: Field<F>): ReactNode => {
    switch (f.kind) {
      case "text":
      case "number":
        return (
          <label key={String(f.key)}>
            {f.label}
            {f.kind === "number" ? (
              <input type="number" min={f.min} value={text(f.key)} onChange={typed(f.key)} />
            ) : (
              <input value={text(f.key)} onChange={typed(f.key)} placeholder={f.placeholder} />
            )}
          </label>
        );
      case "choice":
        return <Choice key={String(f.key)} label={f.label} value={text(f.key)} onChange={(v) => put(f.key, v)} options={f.options} />;
      case "secret":
        return <SecretInput key={String(f.key)} value={text(f.key)} onChange={(v) => put(f.key, v)} />;
      case "check":
        return (
          <label key={String(f.key)} className="option">
            <input type="checkbox" checked={Boolean(form[f.key])} onChange={(e) => put(f.key, e.target.checked)} />
            {f.label}
          </label>
        );
      case "custom":
        return <Fragment key={f.key}>{f.render(form, set)}</Fragment>;
    }
  };

  const body = (
    <form
      className={className}
      onSubmit={(e) => {
        e.preventDefault();
        void action.act(() => submit(form)).then((ok) => {
          if (!ok) return;
          if (title !== undefined) setForm(initial);
          onDone();
        });
      }}
    >
      {fields.map(draw)}
      <button type="submit" disabled={action.busy}>
        {action.busy ? busyButton : button}
      </button>
      <ErrorText error={action.error} />
    </form>
  );
  return title === undefined ? (
    body
  ) : (
    <div className="card">
      <h3>{title}</h3>
      {body}
    </div>
  );
}
