// The shell: languages, settings and texts loaded, the screen chosen by the path.
import { ComponentChildren, createContext } from 'preact';
import { useContext, useEffect, useMemo, useState } from 'preact/hooks';
import { AUTH, ApiError, Language, Settings, UserSession, call, items, setFallbackMessage, setSignedOutHandler } from './api';
import { T, Texts, cookie, loadTexts, setLangCookie, translator } from './i18n';
import { discardUnsaved, follow, hasUnsaved, navigate, useLocation } from './router';
import { ForgotPassword, Register, ResendVerification, ResetPassword, SignIn, VerifyEmail } from './account';
import { EditorScreen } from './editor';
import { ProductList } from './list';
import { JobScreen } from './jobscreen';
import { ReviewScreen } from './review';
import { languageName } from './names';
import { rememberReturn } from './drafts';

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

// The screens by the path after the language. "user" screens need a session (without one the
// sign-in shows and comes back here afterwards), "guest" ones are for visitors only. Further
// screens are added here.
export interface Screen {
  access: 'user' | 'guest' | 'any';
  view: (search: URLSearchParams) => ComponentChildren;
}

export const SCREENS: Record<string, Screen> = {
  '': { access: 'user', view: (search) => <ProductList search={search} /> },
  product: { access: 'user', view: (search) => <EditorScreen search={search} /> },
  job: { access: 'user', view: (search) => <JobScreen search={search} /> },
  review: { access: 'user', view: (search) => <ReviewScreen search={search} /> },
  'sign-in': { access: 'guest', view: () => <SignIn /> },
  register: { access: 'any', view: () => <Register /> },
  'forgot-password': { access: 'any', view: () => <ForgotPassword /> },
  'resend-verification': { access: 'any', view: () => <ResendVerification /> },
  'verify-email': { access: 'any', view: (search) => <VerifyEmail token={search.get('token') ?? ''} /> },
  'reset-password': { access: 'any', view: (search) => <ResetPassword token={search.get('token') ?? ''} /> },
};

// The document's title: the screen's, then the application's.
export function useTitle(title: string) {
  const { t } = useShell();
  useEffect(() => {
    document.title = title ? `${title} – ${t('app.title')}` : t('app.title');
  }, [title, t]);
}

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
    // A session that ended under the user: back here after signing in again.
    setSignedOutHandler(() => {
      rememberReturn(location.pathname + location.search);
      setUser(null);
    });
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
    // Only the texts of the language still chosen when they arrive.
    let wanted = true;
    loadTexts(lang.id)
      .then((tx) => {
        if (wanted) setTexts({ langId: lang.id, texts: tx });
      })
      .catch((e: Error) => setBootError(e.message));
    return () => {
      wanted = false;
    };
  }, [boot, lang?.id]);

  const t = useMemo(() => translator(texts?.texts ?? {}), [texts]);
  useEffect(() => {
    if (texts) {
      setFallbackMessage(t('app.server_unreachable'));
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
  const screen = SCREENS[page];
  let view;
  if (!screen) view = <NotFound />;
  else if (screen.access === 'user' && !s.user) view = <ToSignIn />;
  else if (screen.access === 'guest' && s.user) view = <Redirect to={s.href('')} />;
  else view = screen.view(search);
  return (
    <>
      <header class="top">
        <a class="brand" href={s.href('')} onClick={follow}>{t('app.title')}</a>
        <nav aria-label={t('app.account_menu')}>
          <LanguageSwitcher />
          {s.user && <SignOut />}
        </nav>
      </header>
      <main>{view}</main>
    </>
  );
}

function NotFound() {
  const { t, href } = useShell();
  useTitle(t('app.not_found'));
  return (
    <section class="card">
      <h1>{t('app.not_found')}</h1>
      <a href={href('')} onClick={follow}>{t('app.home')}</a>
    </section>
  );
}

// A screen that needs a session, opened without one: the sign-in, which comes back here.
function ToSignIn() {
  const { href } = useShell();
  useEffect(() => {
    rememberReturn(location.pathname + location.search);
    navigate(href('sign-in'), { replace: true, force: true });
  }, []);
  return null;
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
          // The same screen in another language: what is open stays open, unsaved edits included,
          // so there is nothing to ask.
          navigate(`/${[iso, ...rest].join('/')}${url.search}`, { force: true });
        }}
      >
        {langs.map((l) => (
          // Each language under its own name, so that a reader of any of them finds theirs.
          <option key={l.id} value={l.iso_code} lang={l.iso_code}>
            {languageName(l, l.iso_code)}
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
          // Only unsaved work is worth a question, and it says what happens to it.
          if (hasUnsaved() && !confirm(t('app.sign_out_unsaved'))) return;
          discardUnsaved();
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
