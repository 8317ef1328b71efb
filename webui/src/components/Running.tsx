import { useEffect, useState } from "react";

// Shown while a request the server holds open (a clone, an import) runs.
export function Running({ what }: { what: string }) {
  const [seconds, setSeconds] = useState(0);
  useEffect(() => {
    const t = setInterval(() => setSeconds((s) => s + 1), 1000);
    return () => clearInterval(t);
  }, []);
  return (
    <div className="running" role="status">
      <span className="spinner" aria-hidden="true" />
      {what}… {seconds > 0 && `${seconds} 秒`}
    </div>
  );
}
