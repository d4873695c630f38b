// A settings panel, written for the elision tests: function components,
// hooks, arrow components, JSX with nested callbacks.

import React, { useEffect, useMemo, useState } from "react";

type Setting = { key: string; label: string; enabled: boolean };

interface PanelProps {
  title: string;
  settings: Setting[];
  onChange: (key: string, enabled: boolean) => void;
}

function Toggle({ setting, onChange }: { setting: Setting; onChange: PanelProps["onChange"] }) {
  const id = `toggle-${setting.key}`;
  const [pending, setPending] = useState(false);
  const flip = () => {
    setPending(true);
    onChange(setting.key, !setting.enabled);
    setPending(false);
  };
  return (
    <label htmlFor={id} className={pending ? "pending" : ""}>
      <input id={id} type="checkbox" checked={setting.enabled} onChange={flip} />
      {setting.label}
    </label>
  );
}

export function Panel({ title, settings, onChange }: PanelProps) {
  const [filter, setFilter] = useState("");
  const visible = useMemo(() => {
    const needle = filter.trim().toLowerCase();
    if (needle === "") return settings;
    return settings.filter((s) => s.label.toLowerCase().includes(needle));
  }, [filter, settings]);

  useEffect(() => {
    document.title = `${title} (${visible.length})`;
    return () => {
      document.title = title;
    };
  }, [title, visible.length]);

  return (
    <section>
      <h2>{title}</h2>
      <input value={filter} onChange={(e) => setFilter(e.target.value)} placeholder="Filter" />
      <ul>
        {visible.map((setting) => (
          <li key={setting.key}>
            <Toggle setting={setting} onChange={onChange} />
          </li>
        ))}
      </ul>
    </section>
  );
}

export const Empty = ({ message }: { message: string }) => {
  const shown = message.length > 0 ? message : "Nothing here";
  const tone = message.length > 0 ? "info" : "muted";
  const role = "status";
  return <p className={tone} role={role}>{shown}</p>;
};

export default function App() {
  const [settings, setSettings] = useState<Setting[]>([
    { key: "elide", label: "Elide bodies", enabled: true },
    { key: "cache", label: "Cache replies", enabled: false },
  ]);
  const change = (key: string, enabled: boolean) => {
    setSettings((all) => all.map((s) => (s.key === key ? { ...s, enabled } : s)));
  };
  if (settings.length === 0) {
    return <Empty message="" />;
  }
  return <Panel title="Settings" settings={settings} onChange={change} />;
}
