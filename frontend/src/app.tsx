// The shell: languages, settings and texts loaded, the screen chosen by the path.
import { createContext } from 'preact';
import { useContext, useEffect, useMemo, useState } from 'preact/hooks';
import { AUTH, ApiError, Language, Settings, UserSession, call, items, setFallbackMessage, setSignedOutHandler } from './api';
import { T, Texts, cookie, loadTexts, setLangCookie, translator } from './i18n';
import { follow, navigate, useLocation } from './router';
import { ForgotPassword, Register, ResetPassword, SignIn, VerifyEmail } from './account';
import { Editor } from './editor';

export interface Shell {
  t: T;
  lang: Language;
  langs: Language[];
  settings: Settings;
  user: UserSession | null;
  setUser: (u: UserSession | null) => void;
  // The path of a screen in the current language.
  href: (page: string, search?: string) => string;
}

const ShellContext = createContext<Shell | null>(null);
export const useShell = () => useContext(ShellContext)!;

export const PAGES = ['sign-in', 'register', 'forgot-password', 'verify-email', 'reset-password'] as const;

// The language of a path without one: the kept choice, then the browser's, then the default.
function preferred(langs: Language[]): Language {
  const kept = Number(cookie('lang_id'));
  const browser = navigator.language.split('-')[0].toLowerCase();
  return (
    langs.find((l) => l.id === kept) ??
    langs.find((l) => l.iso_code === browser) ??
    langs.find((l) => l.is_default) ??
    langs[0]
  );
}

interface Boot {
  langs: Language[];
  settings: Settings;
}

export function App() {
  const url = useLocation();
  const [boot, setBoot] = useState<Boot | null>(null);
  const [bootError, setBootError] = useState('');
  const [texts, setTexts] = useState<{ langId: number; texts: Texts } | null>(null);
  const [user, setUser] = useState<UserSession | null | undefined>(undefined);

  useEffect(() => {
    Promise.all([items<Language[]>('/api/v1/langs'), items<Settings>('/api/v1/settings')])
      .then(([langs, settings]) => {
        if (langs.length === 0) throw new ApiError(500, 'No active language');
        setBoot({ langs, settings });
      })
      .catch((e: Error) => setBootError(e.message));
    setSignedOutHandler(() => setUser(null));
    call<{ user: UserSession }>('GET', `${AUTH}/me`)
      .then((r) => setUser(r.user))
      .catch(() => setUser(null));
  }, []);

  const segments = url.pathname.split('/').filter(Boolean);
  const lang = boot?.langs.find((l) => l.iso_code === segments[0]);

  useEffect(() => {
    if (!boot) return;
    if (!lang) {
      const rest = segments.length && !boot.langs.some((l) => l.iso_code === segments[0]) && segments[0].length === 2
        ? segments.slice(1) : segments;
      navigate(`/${[preferred(boot.langs).iso_code, ...rest].join('/')}${url.search}`, { replace: true, force: true });
      return;
    }
    setLangCookie(lang.id);
    document.documentElement.lang = lang.iso_code;
    document.documentElement.dir = lang.rtl ? 'rtl' : 'ltr';
    if (texts?.langId === lang.id) return;
    loadTexts(lang.id)
      .then((tx) => setTexts({ langId: lang.id, texts: tx }))
      .catch((e: Error) => setBootError(e.message));
  }, [boot, lang?.id]);

  const t = useMemo(() => translator(texts?.texts ?? {}), [texts]);
  useEffect(() => {
    if (texts) {
      setFallbackMessage(t('app.server_unreachable'));
      document.title = t('app.title');
    }
  }, [texts]);

  if (bootError) return <p class="boot error" role="alert">{bootError}</p>;
  if (!boot || !lang || !texts || user === undefined) return <p class="boot" role="status" aria-busy="true">…</p>;

  const shell: Shell = {
    t,
    lang,
    langs: boot.langs,
    settings: boot.settings,
    user,
    setUser,
    href: (page, search) => `/${lang.iso_code}${page ? `/${page}` : ''}${search ? `?${search}` : ''}`,
  };
  return (
    <ShellContext.Provider value={shell}>
      <Layout page={segments.slice(1).join('/')} search={url.searchParams} />
    </ShellContext.Provider>
  );
}

function Layout({ page, search }: { page: string; search: URLSearchParams }) {
  const s = useShell();
  const { t } = s;
  let screen;
  switch (page) {
    case '':
      screen = s.user ? <Editor search={search} /> : <Redirect to={s.href('sign-in')} />;
      break;
    case 'sign-in':
      screen = s.user ? <Redirect to={s.href('')} /> : <SignIn />;
      break;
    case 'register':
      screen = <Register />;
      break;
    case 'forgot-password':
      screen = <ForgotPassword />;
      break;
    case 'verify-email':
      screen = <VerifyEmail token={search.get('token') ?? ''} />;
      break;
    case 'reset-password':
      screen = <ResetPassword token={search.get('token') ?? ''} />;
      break;
    default:
      screen = (
        <section class="card">
          <h1>{t('app.not_found')}</h1>
          <a href={s.href('')} onClick={follow}>{t('app.home')}</a>
        </section>
      );
  }
  return (
    <>
      <header class="top">
        <a class="brand" href={s.href('')} onClick={follow}>{t('app.title')}</a>
        <nav aria-label={t('app.account_menu')}>
          <LanguageSwitcher />
          {s.user && <SignOut />}
        </nav>
      </header>
      <main>{screen}</main>
    </>
  );
}

function Redirect({ to }: { to: string }) {
  useEffect(() => navigate(to, { replace: true, force: true }), [to]);
  return null;
}

function LanguageSwitcher() {
  const { t, lang, langs } = useShell();
  const url = useLocation();
  return (
    <label class="lang">
      <span class="sr-only">{t('app.language')}</span>
      <select
        value={lang.iso_code}
        onChange={(e) => {
          const iso = (e.currentTarget as HTMLSelectElement).value;
          const rest = url.pathname.split('/').filter(Boolean).slice(1);
          navigate(`/${[iso, ...rest].join('/')}${url.search}`);
          // The switch may have been refused by the unsaved-change question.
          (e.currentTarget as HTMLSelectElement).value = location.pathname.split('/')[1] ?? lang.iso_code;
        }}
      >
        {langs.map((l) => (
          <option key={l.id} value={l.iso_code}>
            {l.flag} {l.name}
          </option>
        ))}
      </select>
    </label>
  );
}

function SignOut() {
  const { t, user, setUser, href } = useShell();
  const [busy, setBusy] = useState(false);
  return (
    <span class="who">
      <span class="name">{user!.first_name || user!.email}</span>
      <button
        type="button"
        disabled={busy}
        onClick={async () => {
          setBusy(true);
          // Signed out here whatever the server answered: its cookies expire on their own.
          await call('POST', `${AUTH}/logout`).catch(() => undefined);
          setBusy(false);
          setUser(null);
          navigate(href('sign-in'), { force: true });
        }}
      >
        {t('account.sign_out')}
      </button>
    </span>
  );
}
