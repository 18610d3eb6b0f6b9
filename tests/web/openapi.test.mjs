// The API document: valid OpenAPI 3.0.3 for a real validator, and holding what the server
// documents: head, tags, operations, security schemes and schemas.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readDocument, operations, requireTool } from './support.mjs';

const SwaggerParser = requireTool('@apidevtools/swagger-parser');
const doc = readDocument();

// method, path, tag, operationId, documented statuses, guarded, required query values, optional ones
const OPERATIONS = [
  ['get', '/health', 'Health', 'getHealth', ['200'], false],
  ['get', '/health/ready', 'Health', 'getReadiness', ['200', '503'], false],
  ['get', '/api/v1/langs', 'Languages', 'getLanguages', ['200', '400'], false],
  ['get', '/api/v1/translations', 'Languages', 'getTranslations', ['200', '400'], false, [], ['lang_id', 'scope', 'components']],
  ['get', '/api/v1/translations/reload', 'Languages', 'reloadTranslations', ['200', '500'], false],
  ['post', '/api/v1/public/auth/login', 'Auth', 'login', ['200', '400', '401', '403', '429', '500'], false],
  ['post', '/api/v1/public/auth/register', 'Auth', 'register', ['201', '400', '409', '429', '500'], false],
  ['post', '/api/v1/public/auth/complete-registration', 'Auth', 'completeRegistration', ['201', '400'], false],
  ['post', '/api/v1/public/auth/forgot-password', 'Auth', 'forgotPassword', ['200', '400', '429', '500'], false],
  ['post', '/api/v1/public/auth/resend-verification', 'Auth', 'resendVerification', ['200', '400', '429', '500'], false],
  ['post', '/api/v1/public/auth/reset-password', 'Auth', 'resetPassword', ['200', '400', '500'], false],
  ['post', '/api/v1/public/auth/logout', 'Auth', 'logout', ['200'], false],
  ['post', '/api/v1/public/auth/refresh', 'Auth', 'refreshToken', ['200', '400', '401', '500'], false],
  ['get', '/api/v1/public/auth/me', 'Auth', 'getMe', ['200', '401', '500'], true],
  ['get', '/api/v1/public/auth/google', 'Auth', 'googleLogin', ['302', '500'], false],
  ['get', '/api/v1/public/auth/google/callback', 'Auth', 'googleCallback', ['302', '400', '500'], false, ['code', 'state']],
  ['get', '/api/v1/restricted/repo/get-repos', 'Repo', 'getRepos', ['200', '400', '401'], true],
  ['get', '/api/v1/restricted/repo/get-years', 'Repo', 'getYears', ['200', '400', '401'], true, ['repoID']],
  ['get', '/api/v1/restricted/repo/get-quarters', 'Repo', 'getQuarters', ['200', '400', '401'], true, ['repoID', 'year']],
  ['get', '/api/v1/restricted/repo/get-issues', 'Repo', 'getIssues', ['200', '400', '401'], true,
    ['repoID', 'year', 'quarter', 'page_number', 'elements_per_page']],
  ['get', '/api/v1/settings', 'Settings', 'getSettings', ['200'], false],
  ['get', '/api/v1/restricted/product-description/get-product-description', 'ProductDescription', 'getProductDescription',
    ['200', '400', '401', '403', '500'], true, ['productID', 'productShopID', 'productLangID']],
  ['post', '/api/v1/restricted/product-description/save-product-description', 'ProductDescription', 'saveProductDescription',
    ['200', '400', '401', '403', '409', '500'], true, ['productID', 'productShopID', 'productLangID'],
    ['sourceLangID', 'sourceDigest']],
  ['get', '/api/v1/restricted/product-description/translate-product-description', 'ProductDescription',
    'translateProductDescription', ['200', '400', '401', '403', '500', '503'], true,
    ['productID', 'productShopID', 'productFromLangID', 'productToLangID']],
  // The catalogue.
  ['get', '/api/v1/restricted/products', 'Catalogue', 'listProducts', ['200', '400', '401', '403', '500'], true,
    ['shop_id'], ['lang_id', 'q', 'missing_in', 'present_in', 'outdated_in', 'page', 'per_page']],
  ['get', '/api/v1/restricted/product-description/revisions', 'Catalogue', 'listRevisions',
    ['200', '400', '401', '403', '500'], true, ['productID', 'productShopID', 'productLangID']],
  ['post', '/api/v1/restricted/product-description/restore-revision', 'Catalogue', 'restoreRevision',
    ['200', '400', '401', '403', '500'], true, ['revisionID']],
  ['post', '/api/v1/restricted/product-description/create-product-language', 'Catalogue', 'createProductLanguage',
    ['201', '400', '401', '403', '409', '500'], true, ['productID', 'productShopID', 'productLangID'],
    ['sourceLangID', 'sourceDigest']],
  ['post', '/api/v1/restricted/translation-jobs', 'TranslationJobs', 'createTranslationJob',
    ['202', '400', '401', '403', '500'], true],
  ['get', '/api/v1/restricted/translation-jobs', 'TranslationJobs', 'listTranslationJobs',
    ['200', '400', '401', '403', '500'], true, [], ['page', 'per_page']],
  ['get', '/api/v1/restricted/translation-jobs/{id}', 'TranslationJobs', 'getTranslationJob',
    ['200', '400', '401', '403', '500'], true, [], ['page', 'per_page']],
  ['get', '/api/v1/restricted/translation-jobs/{id}/events', 'TranslationJobs', 'translationJobEvents',
    ['200', '400', '401', '403', '500'], true],
  ['post', '/api/v1/restricted/translation-jobs/{id}/cancel', 'TranslationJobs', 'cancelTranslationJob',
    ['200', '400', '401', '403', '500'], true],
  ['post', '/api/v1/restricted/translation-jobs/{id}/retry-failed', 'TranslationJobs', 'retryFailedTranslationItems',
    ['200', '400', '401', '403', '500'], true],
  ['get', '/api/v1/restricted/translation-drafts', 'TranslationJobs', 'listTranslationDrafts',
    ['200', '400', '401', '403', '500'], true, [], ['job_id', 'product_id', 'lang_id', 'state', 'page', 'per_page']],
  ['post', '/api/v1/restricted/translation-drafts/{id}/approve', 'TranslationJobs', 'approveTranslationDraft',
    ['200', '400', '401', '403', '409', '500'], true, [], ['confirm']],
  ['post', '/api/v1/restricted/translation-drafts/{id}/reject', 'TranslationJobs', 'rejectTranslationDraft',
    ['200', '400', '401', '403', '409', '500'], true],
  ['post', '/api/v1/restricted/translation-drafts/approve', 'TranslationJobs', 'approveTranslationDrafts',
    ['200', '400', '401', '403', '500'], true],
];

// The JSON keys of the records that the server reads and writes.
const SCHEMA_KEYS = {
  LoginRequest: ['email', 'password'],
  RegisterRequest: ['error_msg', 'email', 'password', 'confirm_password', 'first_name', 'last_name', 'lang'],
  CompleteRegistrationRequest: ['token'],
  ResetPasswordRequest: ['token', 'password'],
  AuthResponse: ['access_token', 'token_type', 'expires_in', 'user'],
  UserSession: ['user_id', 'email', 'username', 'role', 'first_name', 'last_name', 'lang'],
  Error: ['error'],
  Language: ['id', 'created_at', 'updated_at', 'deleted_at', 'name', 'iso_code', 'lang_code', 'date_format',
    'date_format_short', 'rtl', 'is_default', 'active', 'flag'],
  SettingsResponse: ['app', 'server', 'auth', 'features', 'version'],
  AppSettings: ['name', 'environment', 'base_url', 'password_regex'],
  ServerSettings: ['port', 'host'],
  AuthSettings: ['jwt_expiration', 'refresh_expiration'],
  FeatureFlags: ['email_enabled', 'oauth_google'],
  VersionInfo: ['version', 'commit', 'build_date'],
  ProductDescription: ['product_id', 'shop_id', 'lang_id', 'description', 'description_short', 'link_rewrite',
    'meta_description', 'meta_keywords', 'meta_title', 'name', 'available_now', 'available_later',
    'delivery_in_stock', 'delivery_out_stock', 'usage'],
  TranslationJobRequest: ['shop_id', 'from_lang_id', 'to_lang_ids', 'product_ids', 'filter'],
  TranslationJob: ['job_id', 'shop_id', 'from_lang_id', 'to_lang_ids', 'state', 'total', 'counts', 'tokens',
    'created_at', 'cancelled_at', 'items'],
  TranslationJobItem: ['item_id', 'product_id', 'lang_id', 'state', 'attempts', 'error', 'memory_fields'],
  TranslationDraft: ['draft_id', 'job_id', 'product_id', 'shop_id', 'from_lang_id', 'lang_id', 'state', 'outdated',
    'texts', 'memory_fields', 'created_at']
};

test('the validator accepts the document', async () => {
  await SwaggerParser.validate(structuredClone(doc));
});

test('the validator refuses broken copies of it', async (t) => {
  const breakages = {
    'a reference to a missing schema': (d) => { d.paths['/health'].get.responses['200'].content['application/json'].schema = { $ref: '#/components/schemas/Nope' }; },
    'an operation without responses': (d) => { delete d.paths['/api/v1/langs'].get.responses; },
    'a query value without a schema': (d) => { delete d.paths['/api/v1/translations'].get.parameters[0].schema; },
    'an unknown security scheme type': (d) => { d.components.securitySchemes.CookieAuth.type = 'cookie'; },
    'another version of the format': (d) => { d.openapi = '2.0'; },
  };
  for (const [name, breakIt] of Object.entries(breakages)) {
    await t.test(name, async () => {
      const copy = structuredClone(doc);
      breakIt(copy);
      await assert.rejects(SwaggerParser.validate(copy));
    });
  }
});

test('head', () => {
  assert.equal(doc.openapi, '3.0.3');
  assert.equal(doc.info.title, 'kelmo API');
  assert.equal(doc.info.description, 'Authentication, user management, and repository time tracking API');
  assert.equal(doc.info.version, '1.0.0');
  assert.equal(doc.info.contact.name, 'API Support');
  assert.match(doc.info.contact.email, /^[^@\s]+@[^@\s]+$/);
  assert.equal(doc.servers.length, 1);
  assert.equal(doc.servers[0].description, 'Development server');
  assert.match(doc.servers[0].url, /^http:\/\/(localhost|127\.0\.0\.1):3000\/?$/);
});

test('tags, each described, and Admin unused', () => {
  const names = doc.tags.map((t) => t.name);
  assert.deepEqual(names, ['Health', 'Auth', 'Languages', 'Repo', 'Admin', 'Settings', 'ProductDescription', 'TranslationJobs',
    'Catalogue']);
  for (const t of doc.tags) assert.ok(t.description, t.name);
  for (const { op } of operations(doc)) {
    assert.equal(op.tags.length, 1, op.operationId);
    assert.ok(names.includes(op.tags[0]), op.operationId);
    assert.notEqual(op.tags[0], 'Admin', op.operationId);
  }
});

test('exactly the listed operations', () => {
  const listed = OPERATIONS.map(([method, p]) => `${method} ${p}`).sort();
  const found = operations(doc).map(({ method, path }) => `${method} ${path}`).sort();
  assert.deepEqual(found, listed);

  for (const [method, p, tag, operationId, statuses, guarded, required = [], optional = []] of OPERATIONS) {
    const op = doc.paths[p][method];
    const where = `${method} ${p}`;
    assert.deepEqual(op.tags, [tag], where);
    assert.equal(op.operationId, operationId, where);
    assert.deepEqual(Object.keys(op.responses).sort(), [...statuses].sort(), where);
    assert.deepEqual(op.security, guarded ? [{ CookieAuth: [] }] : undefined, where);
    const query = (op.parameters ?? []).filter((q) => q.in === 'query');
    assert.deepEqual(query.filter((q) => q.required).map((q) => q.name), required, where);
    assert.deepEqual(query.filter((q) => !q.required).map((q) => q.name), optional, where);
  }
});

test('security schemes, none of them global', () => {
  assert.deepEqual(doc.components.securitySchemes.CookieAuth, {
    ...doc.components.securitySchemes.CookieAuth, type: 'apiKey', in: 'cookie', name: 'access_token',
  });
  assert.deepEqual(doc.components.securitySchemes.BearerAuth, {
    ...doc.components.securitySchemes.BearerAuth, type: 'http', scheme: 'bearer', bearerFormat: 'JWT',
  });
  assert.equal(doc.security, undefined);
  for (const { op } of operations(doc)) {
    for (const requirement of op.security ?? []) assert.ok(!('BearerAuth' in requirement), op.operationId);
  }
});

test('schemas carry the JSON keys of the records', () => {
  for (const name of ['QuarterData', 'IssueTimeSummary', 'PaginatedIssues']) assert.ok(doc.components.schemas[name], name);
  for (const [name, keys] of Object.entries(SCHEMA_KEYS)) {
    const schema = doc.components.schemas[name];
    assert.ok(schema, name);
    assert.deepEqual(Object.keys(schema.properties), keys, name);
  }
  assert.equal(doc.components.schemas.Error.properties.error.type, 'string');
});

test('answers with a record name its schema', async () => {
  const resolved = await SwaggerParser.dereference(structuredClone(doc));
  const bodyOf = (p, method, status) => resolved.paths[p][method].responses[status].content['application/json'].schema;
  const keys = (schema) => Object.keys(schema.properties);
  assert.deepEqual(keys(bodyOf('/api/v1/public/auth/login', 'post', '200')), SCHEMA_KEYS.AuthResponse);
  assert.deepEqual(keys(bodyOf('/api/v1/public/auth/refresh', 'post', '200')), SCHEMA_KEYS.AuthResponse);
  assert.deepEqual(keys(bodyOf('/api/v1/public/auth/me', 'get', '200').properties.user), SCHEMA_KEYS.UserSession);
  assert.deepEqual(keys(bodyOf('/api/v1/restricted/repo/get-issues', 'get', '200')),
    keys(doc.components.schemas.PaginatedIssues));
  assert.deepEqual(keys(bodyOf('/api/v1/restricted/product-description/translate-product-description', 'get', '200')),
    SCHEMA_KEYS.ProductDescription);
  assert.deepEqual(keys(bodyOf('/api/v1/settings', 'get', '200').properties.items.allOf[0]), SCHEMA_KEYS.SettingsResponse);
  assert.deepEqual(keys(bodyOf('/api/v1/public/auth/login', 'post', '401')), ['error']);
  const login = resolved.paths['/api/v1/public/auth/login'].post.requestBody.content;
  assert.deepEqual(Object.keys(login).sort(), ['application/json', 'application/x-www-form-urlencoded', 'multipart/form-data']);
  assert.deepEqual(keys(login['application/json'].schema), SCHEMA_KEYS.LoginRequest);
});
