// The account screens: sign in, register, the pages behind the mail links, forgot password.
import { ComponentChildren } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { AUTH, AuthResponse, call } from './api';
import { useShell, useTitle } from './app';
import { takeReturn } from './drafts';
import { follow, navigate } from './router';

// One form's sending state: busy while the call runs, then the server's error or message.
function useSubmit() {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [message, setMessage] = useState('');
  const run = async (f: () => Promise<string | void>) => {
    setBusy(true);
    setError('');
    setMessage('');
    try {
      const m = await f();
      if (m) setMessage(m);
    } catch (e) {
      setError((e as Error).message);
    } finally {
      setBusy(false);
    }
  };
  return { busy, error, message, run };
}

function Notices({ error, message }: { error: string; message: string }) {
  return (
    <>
      {error && <p class="notice error" role="alert">{error}</p>}
      {message && <p class="notice ok" role="status">{message}</p>}
    </>
  );
}

function Field(props: {
  name: string;
  label: string;
  type?: string;
  autocomplete?: string;
  value: string;
  onInput: (v: string) => void;
  describedBy?: string;
  autofocus?: boolean;
}) {
  const id = `f-${props.name}`;
  return (
    <p class="field">
      <label for={id}>{props.label}</label>
      <input
        id={id}
        name={props.name}
        type={props.type ?? 'text'}
        autocomplete={props.autocomplete}
        value={props.value}
        required
        autofocus={props.autofocus}
        aria-describedby={props.describedBy}
        onInput={(e) => props.onInput((e.currentTarget as HTMLInputElement).value)}
      />
    </p>
  );
}

// A screen of one form: its first field gets the focus, the heading where there is none.
function Card({ title, children }: { title: string; children: ComponentChildren }) {
  const h = useRef<HTMLHeadingElement>(null);
  useTitle(title);
  useEffect(() => {
    const first = h.current?.parentElement?.querySelector<HTMLElement>('input, select, textarea');
    (first ?? h.current)?.focus();
  }, [title]);
  return (
    <section class="card">
      <h1 tabIndex={-1} ref={h}>{title}</h1>
      {children}
    </section>
  );
}

function Links({ pages }: { pages: [string, string][] }) {
  const { href } = useShell();
  return (
    <p class="links">
      {pages.map(([page, text]) => (
        <a key={page} href={href(page)} onClick={follow}>{text}</a>
      ))}
    </p>
  );
}

export function SignIn() {
  const { t, settings, setUser, href } = useShell();
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const s = useSubmit();
  return (
    <Card title={t('account.sign_in_title')}>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          s.run(async () => {
            const r = await call<AuthResponse>('POST', `${AUTH}/login`, { email, password });
            setUser(r.user);
            // Where the session ended, if it did; the language of the path is the one chosen now.
            const back = takeReturn()?.replace(/^\/[a-z]{2}(?=\/|\?|$)/, href(''));
            navigate(back ?? href(''), { force: true });
          });
        }}
      >
        <Field name="email" type="email" autocomplete="username" label={t('account.email')} value={email} onInput={setEmail} autofocus />
        <Field name="password" type="password" autocomplete="current-password" label={t('account.password')} value={password} onInput={setPassword} />
        <Notices error={s.error} message={s.message} />
        <button type="submit" disabled={s.busy} aria-busy={s.busy}>{t('account.sign_in')}</button>
      </form>
      {settings.features.oauth_google && (
        <p>
          <a class="button secondary" href={`${AUTH}/google`}>{t('account.sign_in_google')}</a>
        </p>
      )}
      <Links
        pages={[
          ['register', t('account.to_register')],
          ['forgot-password', t('account.to_forgot_password')],
          ['resend-verification', t('account.to_resend_verification')],
        ]}
      />
    </Card>
  );
}

// The password rule of the server, checked as the user types, counting characters rather than
// UTF-16 units. A rule this browser cannot compile is left to the server.
function usePasswordRule(pattern: string) {
  const [rule] = useState(() => {
    try {
      return new RegExp(pattern, 'u');
    } catch {
      return null;
    }
  });
  return (password: string) => (rule ? rule.test(password) : true);
}

function PasswordRule({ password }: { password: string }) {
  const { t, settings } = useShell();
  const ok = usePasswordRule(settings.app.password_regex)(password);
  return (
    <p id="password-rule" class={`hint ${password ? (ok ? 'ok' : 'bad') : ''}`} aria-live="polite">
      {password ? (ok ? t('account.password_rule_met') : t('account.password_rule')) : t('account.password_rule')}
    </p>
  );
}

export function Register() {
  const { t, lang } = useShell();
  const [f, setF] = useState({ first_name: '', last_name: '', email: '', password: '', confirm_password: '' });
  const set = (k: keyof typeof f) => (v: string) => setF({ ...f, [k]: v });
  const s = useSubmit();
  const [done, setDone] = useState(false);
  const mismatch = f.confirm_password !== '' && f.confirm_password !== f.password;
  return (
    <Card title={t('account.register_title')}>
      {done ? (
        <Notices error="" message={s.message} />
      ) : (
        <form
          onSubmit={(e) => {
            e.preventDefault();
            s.run(async () => {
              const r = await call<{ message: string }>('POST', `${AUTH}/register`, { ...f, lang: lang.iso_code });
              setDone(true);
              return r.message;
            });
          }}
        >
          <Field name="first_name" autocomplete="given-name" label={t('account.first_name')} value={f.first_name} onInput={set('first_name')} autofocus />
          <Field name="last_name" autocomplete="family-name" label={t('account.last_name')} value={f.last_name} onInput={set('last_name')} />
          <Field name="email" type="email" autocomplete="email" label={t('account.email')} value={f.email} onInput={set('email')} />
          <Field name="password" type="password" autocomplete="new-password" label={t('account.password')} value={f.password} onInput={set('password')} describedBy="password-rule" />
          <PasswordRule password={f.password} />
          <Field name="confirm_password" type="password" autocomplete="new-password" label={t('account.confirm_password')} value={f.confirm_password} onInput={set('confirm_password')} />
          {mismatch && <p class="hint bad" role="status">{t('account.passwords_differ')}</p>}
          <Notices error={s.error} message={s.message} />
          <button type="submit" disabled={s.busy} aria-busy={s.busy}>{t('account.register')}</button>
        </form>
      )}
      <Links pages={[['sign-in', t('account.to_sign_in')]]} />
    </Card>
  );
}

// A form that asks the server to mail a link to an address; the answer is the same whether or
// not an account has it.
function MailRequest({ title, route, button }: { title: string; route: string; button: string }) {
  const { t } = useShell();
  const [email, setEmail] = useState('');
  const s = useSubmit();
  return (
    <Card title={title}>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          s.run(async () => (await call<{ message: string }>('POST', `${AUTH}/${route}`, { email })).message);
        }}
      >
        <Field name="email" type="email" autocomplete="email" label={t('account.email')} value={email} onInput={setEmail} autofocus />
        <Notices error={s.error} message={s.message} />
        <button type="submit" disabled={s.busy} aria-busy={s.busy}>{button}</button>
      </form>
      <Links pages={[['sign-in', t('account.to_sign_in')]]} />
    </Card>
  );
}

export function ForgotPassword() {
  const { t } = useShell();
  return <MailRequest title={t('account.forgot_title')} route="forgot-password" button={t('account.send_reset_link')} />;
}

// For a verification mail that was lost or whose link expired.
export function ResendVerification() {
  const { t } = useShell();
  return (
    <MailRequest title={t('account.resend_title')} route="resend-verification" button={t('account.send_verification_link')} />
  );
}

// The page of the verification mail's link: completes the registration and signs in.
export function VerifyEmail({ token }: { token: string }) {
  const { t, setUser, href } = useShell();
  const s = useSubmit();
  const started = useRef(false);
  useEffect(() => {
    if (started.current || !token) return;
    started.current = true;
    s.run(async () => {
      const r = await call<AuthResponse>('POST', `${AUTH}/complete-registration`, { token });
      setUser(r.user);
      navigate(href(''), { replace: true, force: true });
    });
  }, [token]);
  return (
    <Card title={t('account.verify_title')}>
      {!token && <p class="notice error" role="alert">{t('account.link_incomplete')}</p>}
      {s.busy && <p role="status" aria-busy="true">{t('account.verifying')}</p>}
      <Notices error={s.error} message="" />
      <Links pages={[['sign-in', t('account.to_sign_in')]]} />
    </Card>
  );
}

export function ResetPassword({ token }: { token: string }) {
  const { t } = useShell();
  const [password, setPassword] = useState('');
  const [confirm, setConfirm] = useState('');
  const s = useSubmit();
  const mismatch = confirm !== '' && confirm !== password;
  return (
    <Card title={t('account.reset_title')}>
      {!token ? (
        <p class="notice error" role="alert">{t('account.link_incomplete')}</p>
      ) : (
        <form
          onSubmit={(e) => {
            e.preventDefault();
            if (mismatch) return;
            s.run(async () => (await call<{ message: string }>('POST', `${AUTH}/reset-password`, { token, password })).message);
          }}
        >
          <Field name="password" type="password" autocomplete="new-password" label={t('account.new_password')} value={password} onInput={setPassword} describedBy="password-rule" autofocus />
          <PasswordRule password={password} />
          <Field name="confirm_password" type="password" autocomplete="new-password" label={t('account.confirm_password')} value={confirm} onInput={setConfirm} />
          {mismatch && <p class="hint bad" role="status">{t('account.passwords_differ')}</p>}
          <Notices error={s.error} message={s.message} />
          <button type="submit" disabled={s.busy || mismatch} aria-busy={s.busy}>{t('account.set_password')}</button>
        </form>
      )}
      <Links pages={[['sign-in', t('account.to_sign_in')]]} />
    </Card>
  );
}
